"""Base classes of the objects that a training loop owns and drives."""

# Loop events, in the order a run first publishes them ("at_reloading" follows a checkpoint load).
EVENTS = ("before_training", "before_epoch", "before_iteration", "after_training", "at_reloading")


class LoopExtension:
    """An object owned by a training loop; the loop sets `main_loop` when the extension is added."""

    def __init__(self):
        self.main_loop = None

    def setup(self):
        """Called by the loop when training starts, before "before_training"."""


class SubscriberExtension(LoopExtension):
    """A loop extension that receives the loop events it asks for through `event_do(event)`."""

    def __init__(self, before_training=False, before_epoch=False, before_iteration=False,
                 after_training=False, at_reloading=False):
        super().__init__()
        flags = (before_training, before_epoch, before_iteration, after_training, at_reloading)
        self.subscribed_events = tuple(event for event, wanted in zip(EVENTS, flags) if wanted)

    def event_do(self, event):
        raise NotImplementedError

    def unsubscribe(self, event_publisher):
        """Stop receiving events from `event_publisher` (the loop's `event_publisher`)."""
        event_publisher.unsubscribe(self)
