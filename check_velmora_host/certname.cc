/*
 * Provides the single definition behind the header's extern declaration.
 */
#include "check_velmora_host/certname.h"

// Stays empty until assigned.
std::string certname;
