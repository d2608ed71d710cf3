#ifndef KVERRORREGISTRY_H
#define KVERRORREGISTRY_H

// Defines nothing: the codes of KVErrorCodes.h are defined once, in the
// platform library (KVErrorCodes.cpp), and a module links them from there.
// Sources that include this header get the declarations, as from
// KVErrorCodes.h.
#include "KVErrorCodes.h"

#endif
