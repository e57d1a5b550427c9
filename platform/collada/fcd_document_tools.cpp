// Up-axis and unit standardisation of a COLLADA document.
#include "platform/collada/fcd_document_tools.h"

#include "platform/collada/fcd_document.h"

namespace tarvi::FCDocumentTools {

void StandardizeUpAxisAndLength(FCDocument*, const FMVector3&, float, bool) {}

}  // namespace tarvi::FCDocumentTools
