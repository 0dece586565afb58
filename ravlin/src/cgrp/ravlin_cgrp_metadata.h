// ravlin_cgrp_metadata.h: the consumer group metadata record (group,
// generation, member, instance) behind the public
// ravlin_consumer_group_metadata_t (declared in ravlin_int.h), and its "CGMDv2:" serialised form.
#ifndef RAVLIN_CGRP_METADATA_H
#define RAVLIN_CGRP_METADATA_H

#include <cstdint>

#include "ravlin_int.h"

/* The record itself, struct ravlin_consumer_group_metadata_s, is in
 * ravlin_int.h: the assignors read it too. */

/* The magic of the serialised form, without a terminator. */
inline constexpr char RAVLIN_CGMD_MAGIC[] = "CGMDv2:";
inline constexpr size_t RAVLIN_CGMD_MAGIC_LEN = sizeof(RAVLIN_CGMD_MAGIC) - 1;

#endif /* RAVLIN_CGRP_METADATA_H */
