// The program's and the tests' way to the one Status and Result, which the library's public headers carry.
#pragma once

#include "mmdb/common/status.h"
