// Compiles the shared precompiled torch header.
#include "torch_common.h"
