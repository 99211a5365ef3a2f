// The --displays probe: the displays SDL sees, for the launcher.
#pragma once

#include <string>

// One line per display on standard output, six tab-separated columns:
// index, name, 1 for the primary display or 0, x, y, width, height.
// Returns the exit status (0, or 1 when SDL video cannot start or enumerate).
int displays_probe();

// The name as one column: tabs, line feeds and carriage returns become
// spaces; an empty or missing name is "Display <index>".
std::string display_name_column(const char* name, int index);
