// The records through which the layers below the program (the settings, the
// guest system) reach the parts above them: filled once, first thing in
// every mode, before any of them is used.
#pragma once

void native_register_calls();
