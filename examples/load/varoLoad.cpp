#include "CLoadService.h"

VARO_COMPONENT_FACTORY(varoLoad, CLoadService)
