// Matter TLV: the tagged, self-describing binary encoding of every Matter message and of the
// stack's stored records.
#pragma once

#include "matter/core/TLVReader.h"
#include "matter/core/TLVTags.h"
#include "matter/core/TLVTypes.h"
#include "matter/core/TLVWriter.h"
