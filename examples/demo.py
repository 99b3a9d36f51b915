"""The main job on the sample market."""

from ostrel import Factor

factor = Factor("close") / Factor("open") - 1
print("factor:", factor)
print("look-back:", factor.shift)
print("leaves:", factor.dependencies)
