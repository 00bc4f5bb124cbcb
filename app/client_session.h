#pragma once

#include "app/service_client.h"
#include "window/service_link.h"

// The window's connections to its service, each a client of the service's API: what the
// window's link makes a new one of whenever it needs one.
ServiceLink::Connect sessionsWith(ServiceAddress address);
