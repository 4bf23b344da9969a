// The two entry points of the library; everything else stays hidden behind the version script.

#include "extension_entry_points.h"
#include "orvix_pyx.h"

ORVIX_EXTENSION_ENTRY_POINTS(OrvixPyx::OrvixPyx)
