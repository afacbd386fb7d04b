/*
 * Gives the flatgraph_loader module its entry point through BRYNDAL_MODULE_ENTRY.
 */
#include "bryndal/module.h"

BRYNDAL_MODULE_ENTRY(flatgraph_loader)
