/*
 * Invokes the factory macro that ties varoEcho to CEchoService.
 */
#include "CEchoService.h"

VARO_COMPONENT_FACTORY(varoEcho, CEchoService)
