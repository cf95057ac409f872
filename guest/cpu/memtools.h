// Tools for finding things in the running game's memory.
#pragma once

// Per frame: the scan, poke and dump steps.
void memscan_frame();
// Per frame: arms the data breakpoint when its time comes.
void native_watch_frame();
