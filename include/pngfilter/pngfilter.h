/* Everything a host includes to load and drive the module: the entry points
 * and boundary records, the output routine IDs and their slots, the host
 * services and stream records. */
#ifndef PNGFILTER_PNGFILTER_H_
#define PNGFILTER_PNGFILTER_H_

#include "host_services.h"
#include "so_routines.h"
#include "vw_api.h"

#endif /* PNGFILTER_PNGFILTER_H_ */
