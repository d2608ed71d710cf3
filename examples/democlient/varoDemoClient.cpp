/*
 * Invokes the factory macro that ties varoDemoClient to CDemoClientService.
 */
#include "CDemoClientService.h"

VARO_COMPONENT_FACTORY(varoDemoClient, CDemoClientService)
