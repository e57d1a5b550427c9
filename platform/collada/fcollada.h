// The COLLADA document model the loaders call: one include for the whole kit.
#pragma once

#include "platform/collada/fcd_animation.h"
#include "platform/collada/fcd_controller.h"
#include "platform/collada/fcd_document.h"
#include "platform/collada/fcd_document_tools.h"
#include "platform/collada/fcd_effect.h"
#include "platform/collada/fcd_entity.h"
#include "platform/collada/fcd_geometry.h"
#include "platform/collada/fcd_light_camera.h"
#include "platform/collada/fcd_math.h"
#include "platform/collada/fcd_scene.h"
