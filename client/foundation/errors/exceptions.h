#pragma once
// The application's whole exception catalogue, for code that classifies or presents any failure.
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/async_error.h"
#include "client/foundation/errors/core_exceptions.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/foundation/errors/service_exceptions.h"
#include "client/foundation/errors/storage_exceptions.h"
