#pragma once

// Everything the host library offers.
#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koImageLoader.h"
#include "koImageProcessor.h"
#include "koMemBase.h"
#include "koNotify.h"
#include "koStatus.h"
