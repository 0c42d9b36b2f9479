# Time per record of a group listing against its size, from scaling.dat.
#   gnuplot -e "datafile='scaling.dat'; outfile='scaling.png'" bench/scaling.gp
if (!exists("datafile")) datafile = 'scaling.dat'
if (!exists("outfile")) outfile = 'scaling.png'
set terminal pngcairo size 800,500 font ",10"
set output outfile
set title "Group listing: time per record against listing size"
set xlabel "records in the listing"
set ylabel "microseconds per record"
set logscale x
set xrange [500:200000]
set yrange [0:*]
set grid
set key top right
set format x "%.0f"
plot datafile using 1:2 with linespoints lw 2 pt 7 title "wall time (client)", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "client CPU", \
     datafile using 1:4 with linespoints lw 2 pt 9 title "server CPU"
