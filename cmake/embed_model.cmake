# narv_embed_model(<tiny|bench> <folder>): a target embed-model-<kind> that writes a model folder
# with tools/make_embed_model.py (Debian's python3-onnx and python3-numpy, so /usr/bin/python3).
function(narv_embed_model kind folder)
  if(TARGET embed-model-${kind})
    return()
  endif()
  set(script ${CMAKE_SOURCE_DIR}/tools/make_embed_model.py)
  add_custom_command(OUTPUT ${folder}/model_optimized.onnx
    COMMAND /usr/bin/python3 ${script} ${kind} ${folder}
    DEPENDS ${script}
    COMMENT "Generating the ${kind} embedding model"
    VERBATIM)
  add_custom_target(embed-model-${kind} DEPENDS ${folder}/model_optimized.onnx)
endfunction()
