#pragma once
// Sets the process's time zone (TZ) for one test and puts the one before back. Nothing else is
// done: every local-time conversion of the system reads the zone again by itself.

#include <cstdlib>
#include <optional>
#include <string>

namespace quillo::test {

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        set(tz);
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    // Another zone, as when the user moves to another one while the program runs.
    void set(const char* tz) { ::setenv("TZ", tz, 1); }

  private:
    std::optional<std::string> old_;
};

}  // namespace quillo::test
