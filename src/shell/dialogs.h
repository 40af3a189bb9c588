// The dialog and opener facilities (GTK file choosers, the system URL handler,
// the file manager). Main thread only; each answers its Reply once, possibly
// later from the main loop.
#pragma once

#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "shell/facility_args.h"

typedef struct _GtkWindow GtkWindow;

namespace kd::shell {

void open_dialog(GtkWindow* parent, const FacilityArgs& args, Reply reply);
void save_dialog(GtkWindow* parent, const FacilityArgs& args, Reply reply);
// The URL has passed the opener's scope already.
void open_url_with_system(const std::string& url, Reply reply);
void reveal_in_file_manager(const std::vector<std::string>& paths, Reply reply);

}  // namespace kd::shell
