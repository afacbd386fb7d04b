#include "bryndal/module.h"

BRYNDAL_MODULE_ENTRY(irgraph_loader)
