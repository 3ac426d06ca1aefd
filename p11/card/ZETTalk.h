#pragma once
// The exported reader API (ZETTalk...): its declarations are the installed C header, so the
// library and its C callers share one list.
#include "services/ZetExport.h"
#include "zet/zet_talk.h"
