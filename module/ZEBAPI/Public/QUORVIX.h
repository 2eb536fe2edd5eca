#pragma once
// Everything a user of libZEBAPI includes.

#include "Export.h"
#include "Log.h"
#include "Records.h"
#include "Tools.h"
#include "TrackingFramework.h"
