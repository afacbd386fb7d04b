#include "bryndal/module.h"

BRYNDAL_MODULE_ENTRY(protograph_loader)
