/*
 * Instantiates the entry macro from module.h for model_check, nothing else.
 */
#include "bryndal/module.h"

BRYNDAL_MODULE_ENTRY(model_check)
