// The exit report's hook. The services that end the process print the
// report (runtime_report, in runtime_interface.h) without knowing what it
// holds: start-up, which sees every service, installs the function that
// prints it. Before that the report is empty.
#pragma once

void runtime_set_exit_report(void (*report)());
