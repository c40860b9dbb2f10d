// A hash of a container value that agrees with value equality (equal type,
// content and reference flag), for keeping values in hashed sets and maps.
//
//   std::uint64_t h = TAGPValueHash(value);
#pragma once

#include <cstdint>

#include "tagmanager/proto/TAGPMessages.h"

std::uint64_t TAGPValueHash(const tagmanager::TAGPValue& value);
