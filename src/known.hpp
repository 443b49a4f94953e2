// The printers' status memory is in printerstatus.hpp; this name stays only
// until the units that still include it are moved over.
#pragma once

#include "printerstatus.hpp"
