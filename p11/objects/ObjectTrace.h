#pragma once
// One fixed text line in the trace log. Only constant texts go through here: values of
// attributes never reach the log.
void ObjectTrace(const char* text);
