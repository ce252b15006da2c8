// A page's place in the content card while its module or its first data
// loads: a title line and a few blocks, so the card never stands empty.
import { Skeleton } from "./controls";

export function PageSkeleton() {
  return (
    <div className="page-skeleton" role="status" aria-busy="true" aria-label="加载中">
      <Skeleton width="32%" height={24} />
      <Skeleton height={72} />
      <Skeleton height={72} />
      <Skeleton width="64%" height={72} />
    </div>
  );
}
