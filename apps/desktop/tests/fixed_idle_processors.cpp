// The thread count a load gives the server follows how busy the machine is.
// The figures these tests compare (reports, goldens, journeys) must not, so
// every runtime they build, in this process or in a program it starts, finds
// the processors' idle share unknown and keeps the plan's count.

#include <cstdlib>

namespace {

const bool kIdleProcessorsFixed = ::setenv("SORVANEL_TEST_IDLE_PROCESSORS", "none", 0) == 0;

}  // namespace
