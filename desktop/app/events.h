#pragma once
// Events from the native side to the page: a name ("download_progress", "clipboard_link", ...)
// and one JSON payload, delivered to the page in every open window. The shell implements it over
// the windows; tests record what is emitted.
//
// Any thread may emit. Delivery is asynchronous (the shell posts to the window thread), so emit
// never blocks on a window and never fails: a window that is gone just misses the event.

#include <string_view>

#include "desktop/app/json.h"

namespace quillo::desktop {

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace quillo::desktop
