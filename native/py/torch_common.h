// Torch headers for the targets that use ATen; precompiled once and shared.
#pragma once
#include <torch/extension.h>
