/*
 * Invokes the factory macro that ties varoErrorHook to CErrorHookService.
 */
#include "CErrorHookService.h"

VARO_COMPONENT_FACTORY(varoErrorHook, CErrorHookService)
