// The exit report: the guest library glue's counters, each service's own
// lines, and, once the game is loaded, the instruction rewrite's busiest
// sites and the GPU library's waits.
#pragma once

// Prints the report.
void exit_report();
// Makes exit_report the process's report (runtime_report). Start-up calls it
// before anything that can end the game.
void exit_report_install();
// From here on the report ends with the loader's part.
void exit_report_add_loader();
