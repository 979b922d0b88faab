#pragma once
// What every project that runs a bridge declares: the type of the bridge's
// configuration DP, whose elements the bridge reads and writes by name; a
// type with an element of every value type, for the tests of each of them;
// and the pump of the sample plant, which tests of the platform and the tools
// use as a plain structured type.

namespace testsupport {

// "type TavConfig" with its elements, a line each, ending with a line feed.
inline constexpr const char* kTavConfigType = R"(type TavConfig
  clientServices dyn_string
  clientCommands dyn_string
  serverServices dyn_string
  serverCommands dyn_string
  clientRPCs dyn_string
  serverRPCs dyn_string
  DnsInfo struct
    searchString string
    serviceList dyn_string
  ApiParams struct
    dispatchRate int
    aliveRate int
    exit int
  ApiInfo struct
    manState bool
    manNum int
    lastUpdate time
)";

// "type ALL": one element of each value type a DP element can have, named by
// the type (s string, i int, ..., db64 dyn_bit64), a line each.
inline constexpr const char* kAllType = R"(type ALL
  s string
  i int
  f float
  di dyn_int
  df dyn_float
  ds dyn_string
  b bool
  db dyn_bool
  bf bit32
  dbf dyn_bit32
  c char
  dc dyn_char
  u uint
  du dyn_uint
  t time
  dt dyn_time
  l long
  ul ulong
  dl dyn_long
  dul dyn_ulong
  b64 bit64
  db64 dyn_bit64
)";

// "type PUMP": an int state, a float speed, a string label and a structure
// of float limits lo and hi, a line each.
inline constexpr const char* kPumpType = R"(type PUMP
  state int
  speed float
  label string
  limits struct
    lo float
    hi float
)";

}  // namespace testsupport
