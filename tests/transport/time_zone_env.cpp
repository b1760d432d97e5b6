// With TZ unset, glibc re-reads and re-copies the time-zone name on every mktime(); the log
// time stamps call it from the application and the event thread at once, under a libc lock
// that ThreadSanitizer cannot see. Naming the zone once, before any thread starts, keeps glibc
// from rewriting it (same zone as the default).
#include <cstdlib>
#include <ctime>

namespace {

const bool time_zone_named = [] {
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
    return true;
}();

}  // namespace
