#include "mirelaned/enforcement/BlocklistRecords.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(BlocklistVersionResponse,
                       field("category", &BlocklistVersionResponse::category),
                       field("version", &BlocklistVersionResponse::version));

MIRELANE_RECORD_CODING(BlocklistResponse,
                       field("category", &BlocklistResponse::category),
                       field("version", &BlocklistResponse::version),
                       field("domains", &BlocklistResponse::domains));

MIRELANE_RECORD_CODING(CategoriesVersionResponse,
                       field("version", &CategoriesVersionResponse::version),
                       optionalField("count", &CategoriesVersionResponse::count));

MIRELANE_RECORD_CODING(CategoriesMapPayload::Entry,
                       field("c", &CategoriesMapPayload::Entry::c),
                       field("r", &CategoriesMapPayload::Entry::r));

MIRELANE_RECORD_CODING(CategoriesMapPayload::Rule,
                       optionalField("path_prefix", &CategoriesMapPayload::Rule::pathPrefix),
                       optionalField("path_contains", &CategoriesMapPayload::Rule::pathContains),
                       field("c", &CategoriesMapPayload::Rule::c),
                       field("r", &CategoriesMapPayload::Rule::r));

MIRELANE_RECORD_CODING(CategoriesMapPayload::DualUseHost,
                       field("rules", &CategoriesMapPayload::DualUseHost::rules));

MIRELANE_RECORD_CODING(CategoriesMapPayload,
                       field("categories", &CategoriesMapPayload::categories),
                       optionalField("dual_use", &CategoriesMapPayload::dualUse));
