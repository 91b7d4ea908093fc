#pragma once

// The failure status of host operations (file open, image writes).
constexpr int koStatusFailure = -32767;
