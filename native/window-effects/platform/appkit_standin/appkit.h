#pragma once
// The stand-in for the desktop toolkit on systems that lack it: one header
// for everything it offers.
#include "appkit_standin/appearance.h"
#include "appkit_standin/drawing.h"
#include "appkit_standin/geometry.h"
#include "appkit_standin/image.h"
#include "appkit_standin/object.h"
#include "appkit_standin/system_version.h"
#include "appkit_standin/view.h"
