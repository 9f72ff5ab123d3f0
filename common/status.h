// Forwards to the Status and Result that the library's public headers carry.
#pragma once

#include "mmdb/common/status.h"
