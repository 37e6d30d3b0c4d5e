// Placeholder: being implemented.
#include "settings/ConfigFile.h"
