// Every host service of the platform layer at once, for files that use several of them. New
// code includes the header of the one job it needs.
#pragma once

#include "platform/dpi_awareness.h"
#include "platform/eject.h"
#include "platform/host_seam.h"
#include "platform/paths.h"
#include "platform/shell_open.h"
#include "platform/startup.h"
#include "platform/volumes.h"
