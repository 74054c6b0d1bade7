#include "MirelaneApple/report/ReportData.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_ALTERNATIVES_CODING(ReportData);
