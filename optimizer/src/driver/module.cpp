/*
 * Passes the name optimizer to the entry macro from the module header.
 */
#include "bryndal/module.h"

BRYNDAL_MODULE_ENTRY(optimizer)
