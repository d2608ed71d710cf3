/*
 * Ties the name varoCounter to CCounterService through the component factory macro.
 */
#include "CCounterService.h"

VARO_COMPONENT_FACTORY(varoCounter, CCounterService)
