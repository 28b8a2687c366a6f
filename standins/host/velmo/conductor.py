"""Task kinds that choose default training settings."""
import enum


class Task(enum.Enum):
    CLS = "classification"
    OD = "object_detection"
    SEG = "segmentation"
    OTHER = "other"
