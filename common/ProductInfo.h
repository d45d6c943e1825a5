#pragma once

// Names the agent shows to its users and the keys under which it finds its configuration.
namespace Product {
extern const char* const displayName;            // title of every window, message box and tooltip
extern const char* const organisation;           // organisation of both settings stores
extern const char* const syncApplication;        // the agent's own settings
extern const char* const workstationApplication; // settings of the workstation application
} // namespace Product
