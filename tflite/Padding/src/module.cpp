/*
 * Checks at compile time that both padding codes equal the schema's enum values.
 */
#include "bryndal/module.h"
#include "bryndal/padding.h"
#include "schema/tflite_generated.h"

static_assert(bryndal::Padding::SAME == static_cast<int>(tflite::Padding::SAME));
static_assert(bryndal::Padding::VALID == static_cast<int>(tflite::Padding::VALID));

BRYNDAL_MODULE_ENTRY(Padding)
