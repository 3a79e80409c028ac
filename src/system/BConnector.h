// BConnector lives beside BConnection: a connector's socket is handed to a connection.
#pragma once

#include "system/BConnection.h"
