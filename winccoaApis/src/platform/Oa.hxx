#pragma once
// The one door to the control platform's manager API. Every bridge file that
// needs a platform type or call includes this header instead of the
// platform's own, so a change of platform version touches this folder only.
// The build makes the platform's headers reachable as quoted includes only,
// and tools/check_layers.sh allows them here alone.
#include "oa/oaapi.hxx"
