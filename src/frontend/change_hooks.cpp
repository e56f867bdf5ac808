#include "change_hooks.h"

extern "C" int AddAddChangeEntry(Backend*, void*, void*) { return 0; }
extern "C" int AddDeleteChangeEntry(Backend*, void*, void*) { return 0; }
extern "C" int AddModifyChangeEntry(Backend*, void*, void*) { return 0; }
extern "C" int AddModRdnChangeEntry(Backend*, void*, void*) { return 0; }
