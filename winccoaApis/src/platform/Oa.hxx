#pragma once
// The one door to the control platform's manager API. Every bridge file that
// needs a platform type or call includes this header instead of <oa/...>, so
// a change of platform version touches this folder only.
#include <oa/oaapi.hxx>
